% Console lines as the command window receives them (mexPrintf, then drawnow).
addpath(fullfile(getenv('CORVALE_BUILD_DIR'), 'tests', 'mex'));
p = @(varargin) evalc('velklog_probe(varargin{:})');

velklog_probe('verbose', true);
cases = {
  {'tag', 'corvale', 'x'},        sprintf('[corvale]  x\n')
  {'tag', 'sliding', '100% done'}, sprintf('[sliding]  100%% done\n')
  {'tag', 'abcdefgh', 'y'},       sprintf('[abcdefgh] y\n')
  {'tag', 'abcdefghi', 'z'},      sprintf('[abcdefghi] z\n')
  {'cont', 'more'},               sprintf('           more\n')
  {'warn', 'w'},                  sprintf('[warn]     w\n')
  {'hint', 'h'},                  sprintf('[hint]     h\n')
  {'progress', 'sliding', 3, 8},  sprintf('[sliding]  [#######-------------] 3/8 (38%%)\n')
  {'progress', 'sliding', 0, 8},  sprintf('[sliding]  [--------------------] 0/8 (0%%)\n')
  {'progress', 'sliding', 8, 8},  sprintf('[sliding]  [####################] 8/8 (100%%)\n')
  {'progress', 'sliding', 1, 0},  ''
  {'tag', 'corvale', repmat('a', 1, 5000)}, ['[corvale]  ', repmat('a', 1, 4095), sprintf('\n')]
};
for i = 1:rows(cases)
  got = p(cases{i, 1}{:});
  assert(strcmp(got, cases{i, 2}), 'case %d: got "%s"', i, got);
end

% Without verbosity only warnings and hints print.
velklog_probe('verbose', false);
assert(isempty(p('tag', 'corvale', 'x')));
assert(isempty(p('cont', 'x')));
assert(isempty(p('progress', 'sliding', 1, 2)));
assert(strcmp(p('warn', 'w'), sprintf('[warn]     w\n')));
assert(strcmp(p('hint', 'h'), sprintf('[hint]     h\n')));
