% Every argument error of the gateway and of the options, with its exact
% identifier and message, in the order the checks run.
usage = sprintf(['Usage: labels = corvale(img, affine, models, [opts])\n' ...
                 '       backend = corvale(''backend'')\n' ...
                 'See `help corvale` for details.']);
assert(numel(usage) == 120);

img = zeros(4, 4, 4);
A = eye(4);
quiet = struct('verbose', false);
o = @(varargin) with_fields(quiet, varargin{:});
% Valid calls end in the model store: nothing is cached and every download fails.
cache = tempname(getenv('CORVALE_BUILD_DIR'));
base = 'file:///nonexistent-corvale-weights/';
setenv('CORVALE_CACHE_DIR', cache);
setenv('CORVALE_WEIGHTS_BASE_URL', base);
unwind_protect
nofetch = @(name) sprintf(['could not find or fetch model: %s\n  looked in: %s/mnn_n3d\n' ...
                           '  tried URL: %s%s.gz\n  also tried: %s%s\n' ...
                           'curl refused a URL that is not http or https\n' ...
                           'ensure `curl` is on PATH, or pre-place the file at the cache path.'], ...
                          name, cache, base, name, base, name);
nbuilt = nofetch('fold_0_fp32.mnn');
model = fullfile(getenv('CORVALE_SOURCE_DIR'), 'tests', 'data', 'mnn', 'ref-small.mnn');
classes_msg = 'opts.classes must be ''spm'' or an integer from 1 to 256';
patch_msg = 'opts.patch must be a [pz, py, px] double vector';
spacing_msg = 'opts.spacing must be a finite number > 0';
huge_voxels = 'resampled extents (1.06667e+21, 1.06667e+21, 1.06667e+21) cannot be represented';
algo_msg = 'opts.cudnn_algo must be ''default'' | ''heuristic'' | ''exhaustive''';
nonfinite = @(n) sprintf(['img has %s NaN, Inf or beyond the single range; ' ...
                          'clear them first: img(~isfinite(single(img))) = 0'], n);
nan_img = img;
nan_img(2, 3, 4) = NaN;
voxel_msg = @(s) ['affine voxel sizes must be at least 1e-06 mm (got ' s ')'];
gpu_msg = @(s) ['opts.gpu must be a device ''D'' or a platform and device ''P:D'', ' ...
                'each a non-negative integer (got ''' s ''')'];
tpm_t_msg = 'opts.tpm_t must be a finite number > 0 with a finite single-precision inverse';
tpm_t_sign = 'opts.tpm_t must be > 0';
spacing_vec_msg = 'opts.spacing must be one voxel size for all three axes (got a vector whose elements differ)';
last_row_msg = 'affine last row must be 0 0 0 1 (is it transposed?)';
% A scanner-like affine: its translation lands in the last row when transposed.
At = [0.9 0.1 0 -90; -0.1 0.9 0 -126; 0 0 1.2 -72; 0 0 0 1];
char_models_msg = ['models as a char matrix hold one name per row: give several models in a cell, ' ...
                   'e.g. {''a.mnn'', ''b.mnn''} (got a 2x5 char array)'];
% Models that do not load, and patches the network cannot be sized for.
short = [tempname(getenv('CORVALE_BUILD_DIR')) '.mnn'];
fid = fopen(short, 'w'); fwrite(fid, uint8([1 2 3 4])); fclose(fid);
unsized = @(p) sprintf(['MNN: cannot prepare %s for a %s patch (RESIZE_STATUS=2): ' ...
                        'shape computation failed for operator cat26 of type Concat'], model, p);
nlhs_msg = 'a second output (the affine of the grid) needs opts.upsample = true';

cases = {
  % call forms
  @() corvale(),                                  'corvale:nrhs', usage
  @() corvale('Backend'),                         'corvale:nrhs', usage
  @() corvale(1),                                 'corvale:nrhs', usage
  @() corvale(img, A),                            'corvale:nrhs', usage
  % img, before the affine is looked at
  @() corvale(zeros(2, 2, 2, 2), 'x', 5),         'corvale:img', 'img must be a 3D array'
  @() corvale(zeros(4, 4), A, []),                'corvale:img', 'img must be a 3D array'
  % img voxels that single precision cannot hold, before the affine is looked at
  @() corvale(nan_img, 'x', 5),                   'corvale:img', nonfinite('1 voxel that is')
  @() corvale(single(cat(3, ones(2), [Inf -Inf; NaN 1])), A, []), 'corvale:img', nonfinite('3 voxels that are')
  @() corvale(cat(3, ones(2), [1e300 1; -1e39 1]), A, []), 'corvale:img', nonfinite('2 voxels that are')
  % affine
  @() corvale(img, complex(zeros(4, 3), 1), []),  'corvale:affine', 'affine must be real'
  @() corvale(img, zeros(4, 4, 2), []),           'corvale:affine', 'affine must be a 2D matrix'
  @() corvale(img, zeros(4, 3), []),              'corvale:affine', 'affine must be 3x4 or 4x4 (got 4x3)'
  @() corvale(img, zeros(2, 4), []),              'corvale:affine', 'affine must be 3x4 or 4x4 (got 2x4)'
  @() corvale(img, int32(A), []),                 'corvale:affine', 'affine must be single or double'
  @() corvale(img, true(4), []),                  'corvale:affine', 'affine must be single or double'
  @() corvale(img, sparse(A), []),                'corvale:affine', 'affine must not be sparse'
  @() corvale(img, [eye(3), [NaN; 0; 0]], []),    'corvale:affine', 'affine must be finite'
  @() corvale(img, single([A(1:3, :); 0 0 0 Inf]), []), 'corvale:affine', 'affine must be finite'
  @() corvale(img, [A(1:3, 1:3), [1e39; 0; 0]], []), 'corvale:affine', 'affine must be finite'
  % affines that collapse the grid
  @() corvale(img, eye(4) * 0, []),               'corvale:affine', voxel_msg('0, 0, 0')
  @() corvale(img, diag([1e-30 1e-30 1e-30 1]), []), 'corvale:affine', voxel_msg('1e-30, 1e-30, 1e-30')
  @() corvale(img, single(diag([2 0 1 1])), []),  'corvale:affine', voxel_msg('2, 0, 1')
  @() corvale(img, diag([1 1 9e-7 1]), []),       'corvale:affine', voxel_msg('1, 1, 9e-07')
  @() corvale(img, [1 1 0 0; 1 0 0 0; 0 0 1 0], []), 'corvale:affine', voxel_msg('1, 0, 1')
  @() corvale(img, [1 1 2 0; 1 1 2 0; 1 1 2 0], []), 'corvale:affine', 'affine 3x3 part must not be singular'
  @() corvale(img, [1 0 0 0; 0 1 1e3 0; 0 0 2e-6 0], []), 'corvale:affine', 'affine 3x3 part must not be singular'
  % a 4x4 affine whose last row is not 0 0 0 1, beyond rounding noise
  @() corvale(img, At', []),                      'corvale:affine', last_row_msg
  @() corvale(img, single(At'), []),              'corvale:affine', last_row_msg
  @() corvale(img, diag([1 1 1 2]), []),          'corvale:affine', last_row_msg
  @() corvale(img, [At(1:3, :); 0 0 0 1 + 2e-3], []), 'corvale:affine', last_row_msg
  @() corvale(img, [At(1:3, :); 2e-3 0 0 1], []), 'corvale:affine', last_row_msg
  @() corvale(img, [eye(3), zeros(3, 1); 0 0 -2e-5 1], []), 'corvale:affine', last_row_msg
  % models
  @() corvale(img, A, 5),                         'corvale:models', 'models must be a char array, cellstr, or [] for default'
  @() corvale(img, A, struct('a', 1)),            'corvale:models', 'models must be a char array, cellstr, or [] for default'
  @() corvale(img, A, {1}),                       'corvale:type', 'expected a char array'
  @() corvale(img, A, {'a.mnn', 2}),              'corvale:type', 'expected a char array'
  @() corvale(img, A, char('a.mnn', 'b.mnn')),    'corvale:models', char_models_msg
  @() corvale(img, A, {'c.mnn', char('a.mnn', 'b.mnn')}), 'corvale:models', char_models_msg
  @() corvale(img, A, ['a'; 'b']),                'corvale:models', strrep(char_models_msg, '2x5', '2x1')
  % opts, key by key
  @() corvale(img, A, [], 5),                     'corvale:opts', 'opts must be a struct'
  @() corvale(img, A, [], []),                    'corvale:opts', 'opts must be a struct'
  @() corvale(img, A, [], o('compute', 5)),       'corvale:type', 'expected a char array'
  @() corvale(img, A, [], o('spacing', 0)),       'corvale:opts', spacing_msg
  @() corvale(img, A, [], o('spacing', -1)),      'corvale:opts', spacing_msg
  @() corvale(img, A, [], o('spacing', NaN)),     'corvale:opts', spacing_msg
  @() corvale(img, A, [], o('spacing', Inf)),     'corvale:opts', spacing_msg
  @() corvale(img, A, [], o('spacing', 1e-50)),   'corvale:opts', spacing_msg
  @() corvale(img, A, [], o('spacing', 1e300)),   'corvale:opts', spacing_msg
  @() corvale(img, A, [], o('spacing', [3 1 1])), 'corvale:opts', spacing_vec_msg
  @() corvale(img, A, [], o('spacing', [1; 1; 1 + 1e-12])), 'corvale:opts', spacing_vec_msg
  @() corvale(img, A, [], o('spacing', int32([2 2 3]))), 'corvale:opts', spacing_vec_msg
  @() corvale(img, A, [], o('spacing', sparse([2 0 2]))), 'corvale:opts', spacing_vec_msg
  @() corvale(img, A, [], o('spacing', [0 0 0])), 'corvale:opts', spacing_msg
  @() corvale(img, A, [], o('classes', 'Spm')),   'corvale:opts', 'opts.classes string must be ''spm'' (got ''Spm'')'
  @() corvale(img, A, [], o('classes', 'spm6')),  'corvale:opts', 'opts.classes string must be ''spm'' (got ''spm6'')'
  @() corvale(img, A, [], o('classes', 0)),       'corvale:opts', classes_msg
  @() corvale(img, A, [], o('classes', 257)),     'corvale:opts', classes_msg
  @() corvale(img, A, [], o('classes', -3)),      'corvale:opts', classes_msg
  @() corvale(img, A, [], o('classes', NaN)),     'corvale:opts', classes_msg
  @() corvale(img, A, [], o('trt_cache', 1)),     'corvale:type', 'expected a char array'
  @() corvale(img, A, [], o('patch', int32([1 2 3]))), 'corvale:patch', patch_msg
  @() corvale(img, A, [], o('patch', [1 2])),     'corvale:patch', patch_msg
  @() corvale(img, A, [], o('patch', [0 64 64])), 'corvale:patch', patch_msg
  @() corvale(img, A, [], o('patch', [64 0.5 64])), 'corvale:patch', patch_msg
  @() corvale(img, A, [], o('patch', [64 64 NaN])), 'corvale:patch', patch_msg
  @() corvale(img, A, [], o('patch', [Inf 64 64])), 'corvale:patch', patch_msg
  @() corvale(img, A, [], o('patch', [1e19 64 64])), 'corvale:patch', patch_msg
  @() corvale(img, A, [], o('patch', sparse([64 64 64]))), 'corvale:patch', patch_msg
  @() corvale(ones(8, 8, 8), A, model, o('compute', 'cpu', 'patch', [2^21 2^21 2^22])), 'corvale:patch', ...
      'opts.patch voxel count cannot be represented (got [2097152, 2097152, 4194304])'
  @() corvale(img, A, [], o('patch', [2^32 2^32 16])), 'corvale:patch', ...
      'opts.patch voxel count cannot be represented (got [4294967296, 4294967296, 16])'
  @() corvale(img, A, [], o('patch', [2^62 2^62 2^62])), 'corvale:patch', ['opts.patch voxel count cannot be ' ...
      'represented (got [4611686018427387904, 4611686018427387904, 4611686018427387904])']
  @() corvale(img, A, [], o('cudnn_algo', 'fast')), 'corvale:cudnn_algo', algo_msg
  @() corvale(img, A, [], o('cudnn_algo', 3)),    'corvale:type', 'expected a char array'
  @() corvale(img, A, [], o('tpm_t', 0)),         'corvale:tpm_t', tpm_t_sign
  @() corvale(img, A, [], o('tpm_t', -1)),        'corvale:tpm_t', tpm_t_sign
  @() corvale(img, A, [], o('tpm_t', -0)),        'corvale:tpm_t', tpm_t_sign
  @() corvale(img, A, [], o('tpm_t', -1e-50)),    'corvale:tpm_t', tpm_t_sign
  @() corvale(img, A, [], o('tpm_t', -Inf)),      'corvale:tpm_t', tpm_t_sign
  % a value that becomes 0 as a single is not > 0
  @() corvale(img, A, [], o('tpm_t', 1e-50)),     'corvale:tpm_t', tpm_t_sign
  @() corvale(img, A, [], o('tpm_t', 1e-46)),     'corvale:tpm_t', tpm_t_sign
  @() corvale(img, A, [], o('tpm_t', 2e-45)),     'corvale:tpm_t', tpm_t_msg
  @() corvale(img, A, [], o('tpm_t', NaN)),       'corvale:tpm_t', tpm_t_msg
  @() corvale(img, A, [], o('tpm_t', Inf)),       'corvale:tpm_t', tpm_t_msg
  @() corvale(img, A, [], o('tpm_t', 1e-45)),     'corvale:tpm_t', tpm_t_msg
  @() corvale(img, A, [], o('tpm_t', 2.9e-39)),   'corvale:tpm_t', tpm_t_msg
  % outputs: the affine only in the upsample mode, at most two
  @() with_outputs(2, @corvale, img, A, [], quiet), 'corvale:nlhs', nlhs_msg
  @() with_outputs(2, @corvale, img, A, [], o('upsample', false)), 'corvale:nlhs', nlhs_msg
  @() with_outputs(3, @corvale, img, A, [], o('upsample', true)), 'corvale:nlhs', 'corvale returns at most two outputs'
  @() with_outputs(2, @corvale, 'backend'),       'corvale:nlhs', 'corvale(''backend'') returns one output'
  % the first failing key in table order decides
  @() corvale(img, A, [], struct('verbose', false, 'tpm_t', 0, 'patch', [1 2])), 'corvale:patch', patch_msg
  @() with_outputs(2, @corvale, img, A, [], o('upsample', true, 'tpm_t', 0)), 'corvale:tpm_t', tpm_t_sign
  @() corvale(img, A, [], struct('verbose', false, 'cudnn_algo', 'x', 'compute', 5)), 'corvale:type', 'expected a char array'
  % element class of img, checked in the run phase once the models are resolved
  @() corvale(true(4, 4, 4), A, model, quiet),    'corvale:dtype', 'img dtype not supported (try double, single, int16, etc.)'
  @() corvale(int64(img), A, model, quiet),       'corvale:dtype', 'img dtype not supported (try double, single, int16, etc.)'
  @() corvale(char(img), A, model, quiet),        'corvale:dtype', 'img dtype not supported (try double, single, int16, etc.)'
  @() corvale(true(4, 4, 4), A, [], quiet),       'corvale:runtime', nbuilt
  % valid calls reach the model store
  @() corvale(img, A, [], quiet),                 'corvale:runtime', nbuilt
  @() corvale(single(img), A(1:3, :), '', quiet), 'corvale:runtime', nbuilt
  @() corvale(uint16(img), single(A), {}, quiet), 'corvale:runtime', nbuilt
  @() corvale(int8(img), A, {'a_fp16.onnx', 'dir/b.mnn'}, quiet), 'corvale:runtime', nofetch('a_fp32.mnn')
  @() corvale(int8(img), A, {model, 'b_fp16.onnx'}, quiet), 'corvale:runtime', nofetch('b_fp32.mnn')
  @() corvale(img, A, {''}, quiet),               'corvale:runtime', 'empty model spec'
  @() corvale(img, A, short, quiet),              'corvale:runtime', ['MNN: failed to load model: ' short ': file too short']
  @() corvale(img, single(At), [], quiet),        'corvale:runtime', nbuilt
  @() corvale(img, single([At(1:3, :); 0 0 0 1 - 6e-8]), [], quiet), 'corvale:runtime', nbuilt
  @() corvale(img, [At(1:3, :); 1e-4 -1e-4 1e-4 1 + 1e-4], [], quiet), 'corvale:runtime', nbuilt
  @() corvale(img, A, [], o('spacing', [3 3 3])), 'corvale:runtime', nbuilt
  @() with_outputs(2, @corvale, img, A, [], o('upsample', true)), 'corvale:runtime', nbuilt
  @() corvale(img, single([A(1:3, :) * 3e-6; 0 0 0 1]), [], o('tpm_t', 3e-39)), 'corvale:runtime', nbuilt
  @() corvale(cat(3, ones(2), [3.4e38 -3.4e38; 0 1]), [1 1 0 0; 0 1 0 0; 0 0 1 0], [], quiet), 'corvale:runtime', nbuilt
  % sizes of the run that cannot be represented or allocated
  @() corvale(ones(8, 8, 8), A, model, o('compute', 'cpu', 'spacing', 1e-30)), 'corvale:runtime', ...
      'resampled extents (8e+30, 8e+30, 8e+30) cannot be represented'
  @() corvale(ones(8, 8, 8), diag([1e20 1e20 1e20 1]), model, o('compute', 'cpu')), 'corvale:runtime', huge_voxels
  @() corvale(ones(8, 8, 8), diag([1e20 1e20 1e20 1]), model, o('compute', 'cpu', 'upsample', true)), ...
      'corvale:runtime', huge_voxels
  @() corvale(ones(8, 8, 8), A, model, o('compute', 'cpu', 'patch', [2^20 2^20 2^20])), 'corvale:runtime', ...
      'size of the accumulator (18 x 1048576 x 1048576 x 1048576) cannot be represented'
  % patches the network cannot be sized for: the failing operator and the cause
  @() corvale(ones(40, 40, 40), A, model, o('compute', 'cpu', 'patch', [33 33 33])), 'corvale:runtime', unsized('33x33x33')
  @() corvale(ones(8, 8, 8), A, model, o('compute', 'cpu', 'patch', [1 1 1])), 'corvale:runtime', unsized('1x1x1')
  @() corvale(img, A, [], quiet, 'ignored'),      'corvale:runtime', nbuilt
  @() corvale(img, A, [], struct('verbose', {false, true}, 'tpm_t', {1, 0})), 'corvale:runtime', nbuilt
  @() corvale(img, A, [], o('patch', [128 128 96], 'classes', 'spm', 'tpm_t', 2, 'gpu', '1:2', 'gpu_platform', 0, ...
                            'cudnn_algo', 'heuristic', 'arena_extend', 'same', 'gpu_mem_limit', -1, 'spacing', [], ...
                            'compute', 'cpu', 'thread', {1}, 'unknown', 1)), 'corvale:runtime', nbuilt
  @() corvale(img, A, [], o('classes', 4, 'gpu', 3, 'mnn_fp16', true, 'mnn_buffer', 0, 'upsample', 1, 'tpm', 1)), ...
                                                  'corvale:runtime', nbuilt
};
% gpu: 'D' or 'P:D' of non-negative integers in the int range, nothing around them
for gpu = {'abc', '1:x', '3x', ' 3', '2:5:7', '-1', '1:-2', '+1', '2147483648', '0:99999999999', ':', '1:'}
  cases(end + 1, :) = {@() corvale(img, A, [], o('gpu', gpu{1})), 'corvale:opts', gpu_msg(gpu{1})};
end
for i = 1:rows(cases)
  try
    expect_error(cases{i, 1}, cases{i, 2}, cases{i, 3});
  catch err
    error('case %d: %s', i, err.message);
  end
end

% Runs whose buffers exceed the available memory fail before anything is
% allocated, with what they need and what is available. The need is at least
% the accumulator and score buffer of 18 classes, the weight sum, the padded
% copy, the patch and its Gaussian map; with a fine spacing, at least the
% model grid and the accumulator of 18 classes on it.
meminfo = regexp(fileread('/proc/meminfo'), 'MemAvailable:\s*(\d+) kB', 'tokens', 'once');
available = str2double(meminfo{1}) * 1024 / 1e9;
memory_msg = ['^the run needs at least ([\d.]+) GB of memory but ([\d.]+) GB are available; ' ...
              'use a smaller opts\.patch \(e\.g\. \[192 192 128\]\) or a coarser opts\.spacing$'];
runs = {
  {'patch', [2048 2048 1024]}, (18 + 18 + 4) * 2048 * 2048 * 1024 * 4 / 1e9
  {'patch', [2^16 2^16 2^16]}, (18 + 18 + 4) * 2^48 * 4 / 1e9
  {'spacing', 0.002},          (1 + 18) * 4000^3 * 4 / 1e9
};
for i = 1:rows(runs)
  err = [];
  try
    corvale(ones(8, 8, 8), A, model, o('compute', 'cpu', runs{i, 1}{:}));
  catch err
  end
  what = sprintf('run %d', i);
  assert(~isempty(err) && strcmp(err.identifier, 'corvale:runtime'), '%s: no memory error', what);
  got = regexp(err.message, memory_msg, 'tokens', 'once');
  assert(~isempty(got), '%s: %s', what, err.message);
  assert(str2double(got{1}) >= runs{i, 2} * (1 - 1e-3), '%s: %s', what, err.message);
  assert(abs(str2double(got{2}) - available) < 2, '%s: %s', what, err.message);
end

% An empty struct array has no fields to read: every default stays.
evalc('expect_error(@() corvale(img, A, [], struct([])), ''corvale:runtime'', nbuilt)');
unwind_protect_cleanup
  unsetenv('CORVALE_CACHE_DIR');
  unsetenv('CORVALE_WEIGHTS_BASE_URL');
  confirm_recursive_rmdir(false, 'local');
  if exist(cache, 'dir'), rmdir(cache, 's'); end
  if exist(short, 'file'), delete(short); end
end_unwind_protect
