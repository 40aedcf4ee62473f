% Console lines of a call, captured with evalc, byte for byte.
% A logical image stops the call right after the header (corvale:dtype); whole
% calls on a small image show the engine's report and the upsample line.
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

% Whole calls on a small image. The engine reports where the run goes: the
% session's thread count, back end, GPU mode word and device, and the tuning
% cache named after back end, precision, model size and device. The OpenCL
% rows take device 0 of platform 0 (PoCL here).
unsetenv('CORVALE_TUNE');
unsetenv('CORVALE_PRECISION');
unsetenv('CUDA_VISIBLE_DEVICES');
small = zeros(10, 9, 8);
small(3:8, 2:8, 2:7) = 50;
tiny = struct('patch', [8 8 4], 'spacing', 3);
mb = sprintf('-%dm', floor(dir(model).bytes / 2^20));
tune = fullfile(getenv('CORVALE_CACHE_DIR'), 'mnn-tune');
engine_lines = @(s) s(strncmp(s, '[mnn]', 5));
cases = {
  % options                                              engine line                                      tuning cache
  {'compute', 'cpu', 'thread', 3},                       'device=cpu numThread=3',                        ['cpu-fp32' mb]
  {'compute', 'cpu', 'thread', 2, 'mnn_fp16', true},     'device=cpu numThread=2',                        ['cpu-fp16' mb]
  {'compute', 'opencl'},                                 'device=opencl gpu_mode=80',                     ['opencl-fp32' mb '-p0g0']
  {'compute', 'auto', 'mnn_buffer', false, 'mnn_fp16', true}, 'device=opencl gpu_mode=16',                ['opencl-fp16' mb '-p0g0']
  % a device or platform beyond the list: the run takes index 0, and so do the log and the cache
  {'compute', 'opencl', 'gpu', '0:99'},                  'device=opencl[platform=0,device=0] gpu_mode=80', ['opencl-fp32' mb '-p0g0']
  {'compute', 'opencl', 'gpu', 0, 'gpu_platform', 99},   'device=opencl[platform=0,device=0] gpu_mode=80', ['opencl-fp32' mb '-p0g0']
};
for i = 1:rows(cases)
  lines = strsplit(console_of(small, A, model, with_fields(tiny, cases{i, 1}{:})), "\n");
  got = engine_lines(lines);
  warned = lines(strncmp(lines, '[warn]', 6));
  if i < 5
    assert(isempty(warned), 'case %d: warned "%s"', i, strjoin(warned, '" "'));
  else
    asked = {'device 99 on platform 0', 'device 0 on platform 99'}{i - 4};
    assert(numel(warned) == 1 && ~isempty(regexp(warned{1}, ['^\[warn\]     \[mnn\] no OpenCL ' asked ...
           ' \(\d+ platforms?, \d+ devices? on platform 0\); using device 0 on platform 0$'], 'once')), ...
           'case %d: warned "%s"', i, strjoin(warned, '" "'));
  end
  want = {['[mnn]      tuning cache: ' fullfile(tune, [cases{i, 3} '.cache'])], ...
          ['[mnn]      ' model ' ' cases{i, 2} ' num_classes=18']};
  assert(isequal(got, want), 'case %d: got "%s"', i, strjoin(got, '" "'));
end

% The upsample line: 2 mm to 3 mm gives the full grid (Z,Y,X) round(8, 9, 12
% times 2/3) = (5,6,8); the box starts at voxels (1,2,4) of the image, which
% scale to 0.67, 1.33 and 2.67 and round to (1,1,3).
img = zeros(12, 9, 8);
img(5:10, 3:8, 2:7) = 50;
got = strsplit(console_of(img, diag([2 2 2 1]), model, with_fields(tiny, 'compute', 'cpu', 'upsample', true)), "\n");
got = got(strncmp(got, '[upsample]', 10));
assert(isequal(got, {'[upsample] full canonical at 3.000 mm  (Z,Y,X) (5,6,8)  bbox lo (1,1,3)'}), ...
       'got "%s"', strjoin(got, '" "'));
