% Console lines of a call, captured with evalc, byte for byte.
% A logical image stops the call right after the header (corvale:dtype).
img = true(4, 4, 4);
A = eye(4);
model = fullfile(getenv('CORVALE_SOURCE_DIR'), 'tests', 'data', 'mnn', 'ref-small.mnn');
run = @(opts) console_of(img, A, model, opts);

% opts.verbose false prints nothing.
assert(isempty(run(struct('verbose', false, 'lowmem', true))));

% Forced preset: header with every marker, then the hint.
got = run(struct('compute', 'cpu', 'thread', 4, 'lowmem', true, 'tpm', true));
want = sprintf(['[corvale]  v0.2.0  device=cpu  threads=4  tpm  no-arena  lowmem\n' ...
                '[hint]     lowmem preset applied (opts.lowmem=true)\n']);
assert(strcmp(got, want), 'got "%s"', got);

% An explicit arena stays on under the preset; the automatic thread count is capped at 8.
got = run(struct('compute', 'cpu', 'lowmem', true, 'arena', true));
tok = regexp(got, '^\[corvale\]  v0\.2\.0  device=cpu  threads=(\d+) \(auto\)  lowmem\n\[hint\]     lowmem preset applied \(opts\.lowmem=true\)\n$', 'tokens', 'once');
assert(~isempty(tok), 'got "%s"', got);
n = str2double(tok{1});
assert(n >= 1 && n <= 8);

% 'trt' is shown as tensorrt; a tight host would add its hint line.
got = run(struct('compute', 'trt', 'thread', 2));
lines = strsplit(got(1:end - 1), "\n");
assert(strcmp(lines{1}, '[corvale]  v0.2.0  device=tensorrt  threads=2') || ...
       strcmp(lines{1}, '[corvale]  v0.2.0  device=tensorrt  threads=2  no-arena'), 'got "%s"', got);
if numel(lines) > 1
  assert(numel(lines) == 2 && strcmp(lines{2}, '[hint]     lowmem preset applied (memory-tight host detected)'));
end

% No opts: verbose by default, so the header is printed.
got = console_of(img, A, model);
assert(strncmp(got, '[corvale]  v0.2.0  device=auto  threads=', 40), 'got "%s"', got);
