assert(strcmp(corvale('backend'), 'mnn'));
expect_error(@() corvale(zeros(4,4,4), eye(4), []), 'corvale:runtime', 'inference is not built yet');
