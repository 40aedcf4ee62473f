% The options record read_opts builds: defaults, conversions and table order.
addpath(fullfile(getenv('CORVALE_BUILD_DIR'), 'tests', 'mex'));

d = velkopts_probe();
assert(strcmp(d.compute, 'auto') && d.threads == 0 && isequal(d.patch, [256 256 192]));
assert(d.spacing == single(0.75) && d.num_classes == 18 && d.n_out == 18 && d.class_map == 0);
assert(d.verbose && ~d.tpm && d.tpm_t == 1 && ~d.upsample && ~d.lowmem);
assert(~d.patch_set && ~d.arena_set && ~d.ws_set && ~d.mem_set);
assert(d.cudnn_max_workspace == 1 && d.arena_extend == 0 && isempty(d.cudnn_algo) && d.gpu_mem_limit == 0);
assert(d.gpu_device == 0 && d.gpu_platform == 0 && ~d.mnn_fp16 && d.mnn_buffer && d.arena);
assert(isequal(velkopts_probe(struct()), d));
assert(isequal(velkopts_probe(struct([])), d));
% Empty fields keep the defaults.
empty = cell2struct(repmat({[]}, 1, 20), {'compute', 'thread', 'spacing', 'classes', 'trt_cache', ...
    'verbose', 'patch', 'cudnn_max_workspace', 'arena_extend', 'cudnn_algo', 'gpu_mem_limit', 'gpu', ...
    'gpu_platform', 'mnn_fp16', 'mnn_buffer', 'arena', 'lowmem', 'tpm', 'upsample', 'tpm_t'}, 2);
assert(isequal(velkopts_probe(empty), d));

% field value, then the record fields it sets and their expected values
cases = {
  {'compute', 'trt'},              {'compute', 'tensorrt'}
  {'compute', 'OpenCL'},           {'compute', 'OpenCL'}
  {'thread', 4.9},                 {'threads', 4}
  {'thread', -3.5},                {'threads', -3}
  {'thread', {2}},                 {'threads', 0}
  {'spacing', 1.5},                {'spacing', 1.5}
  {'spacing', [3 3 3]},            {'spacing', 3}
  {'spacing', int32([2; 2; 2])},   {'spacing', 2}
  {'classes', 'spm'},              {'num_classes', 18, 'n_out', 6, 'class_map', 1}
  {'classes', 'SPM'},              {'num_classes', 18, 'n_out', 6, 'class_map', 1}
  {'classes', 4},                  {'num_classes', 4, 'n_out', 4, 'class_map', 0}
  {'classes', 256.7},              {'num_classes', 256, 'n_out', 256}
  {'classes', int8(2)},            {'num_classes', 2, 'n_out', 2}
  {'trt_cache', 'cachedir'},       {'trt_cache', 'cachedir'}
  {'verbose', 0},                  {'verbose', false}
  {'verbose', NaN},                {'verbose', true}
  {'patch', [128.9 128 96]},       {'patch', [128 128 96], 'patch_set', true}
  {'cudnn_max_workspace', 0},      {'cudnn_max_workspace', 0, 'ws_set', true}
  {'arena_extend', 'same'},        {'arena_extend', 1}
  {'arena_extend', 'kSameAsRequested'}, {'arena_extend', 1}
  {'arena_extend', 'Same'},        {'arena_extend', 0}
  {'arena_extend', 0.5},           {'arena_extend', 0}
  {'arena_extend', -2},            {'arena_extend', 1}
  {'cudnn_algo', 'heuristic'},     {'cudnn_algo', 'HEURISTIC'}
  {'cudnn_algo', 'Exhaustive'},    {'cudnn_algo', 'EXHAUSTIVE'}
  {'gpu_mem_limit', 2^33 + 0.5},   {'gpu_mem_limit', 2^33, 'mem_set', true}
  {'gpu_mem_limit', -1},           {'gpu_mem_limit', 0, 'mem_set', true}
  {'gpu', '1:2'},                  {'gpu_platform', 1, 'gpu_device', 2}
  {'gpu', '07'},                   {'gpu_platform', 0, 'gpu_device', 7}
  {'gpu', '0:2147483647'},         {'gpu_platform', 0, 'gpu_device', 2147483647}
  {'gpu', 3},                      {'gpu_platform', 0, 'gpu_device', 3}
  {'gpu_platform', 2},             {'gpu_platform', 2}
  {'mnn_fp16', true},              {'mnn_fp16', true}
  {'mnn_buffer', false},           {'mnn_buffer', false}
  {'arena', false},                {'arena', false, 'arena_set', true}
  {'arena', true},                 {'arena', true, 'arena_set', true}
  {'lowmem', 1},                   {'lowmem', true}
  {'tpm', 'x'},                    {'tpm', true}
  {'upsample', 1},                 {'upsample', true}
  {'tpm_t', 0.5},                  {'tpm_t', 0.5}
};
for i = 1:rows(cases)
  in = cases{i, 1};
  want = d;
  for k = 1:2:numel(cases{i, 2})
    want.(cases{i, 2}{k}) = cases{i, 2}{k + 1};
  end
  got = velkopts_probe(struct(in{1}, {in{2}}));
  assert(isequaln(got, want), 'case %d (%s)', i, in{1});
end

% tpm_t near the smallest whose float inverse is finite is kept as a float.
assert(velkopts_probe(struct('tpm_t', 3e-39)).tpm_t == double(single(3e-39)));
% gpu_platform overrides the platform of gpu; only the first element of a struct array counts.
r = velkopts_probe(struct('gpu', {'1:2', '5:5'}, 'gpu_platform', {0, 7}));
assert(r.gpu_platform == 0 && r.gpu_device == 2);
% Fields outside the table are ignored.
assert(isequal(velkopts_probe(struct('Compute', 'cpu', 'threads', 3)), d));
