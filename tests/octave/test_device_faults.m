% A transfer that fails on the OpenCL device ends the call with corvale:runtime:
% the fault-injecting OpenCL library, ahead of the real loader, fails the
% first read from the device (the first tile's scores). A clean call follows.
% Without a usable OpenCL device the test counts as skipped (exit 77); without
% the library, which the build makes, it fails.
if system([fullfile(getenv('CORVALE_BUILD_DIR'), 'tests', 'mnn_opencl', 'mnn_opencl_run') ' --probe']) == 77
  exit(77);
end
lib = fullfile(getenv('CLFAULT_LIBRARY_DIR'), 'libOpenCL.so.1');
if isempty(getenv('CLFAULT_LIBRARY_DIR')) || ~exist(lib, 'file')
  error('the fault-injecting OpenCL library is not on the library path: %s', lib);
end
model = fullfile(getenv('CORVALE_SOURCE_DIR'), 'tests', 'data', 'mnn', 'ref-small.mnn');
o = struct('verbose', false, 'compute', 'opencl', 'patch', [8 8 4], 'spacing', 3);
img = zeros(10, 9, 8);
img(3:8, 2:8, 2:7) = 50;

setenv('CLFAULT', 'read:1');
expect_error(@() corvale(img, eye(4), model, o), 'corvale:runtime', 'MNN: copyToHostTensor failed');
unsetenv('CLFAULT');
L = corvale(img, eye(4), model, o);
assert(isa(L, 'uint8') && isequal(size(L), size(img)));

% No OpenCL platform (the fault library finds none): the run falls back to the
% CPU, and the engine's lines say so, with the backup's threads.
setenv('CLFAULT', 'platforms:0');
lines = strsplit(console_of(img, eye(4), model, with_fields(o, 'verbose', true)), "\n");
unsetenv('CLFAULT');
lines = lines(strncmp(lines, '[mnn]', 5) | strncmp(lines, '[warn]', 6));
tune = fullfile(getenv('CORVALE_CACHE_DIR'), 'mnn-tune', sprintf('cpu-fp32-%dm.cache', floor(dir(model).bytes / 2^20)));
assert(numel(lines) == 3 && strcmp(lines{1}, ['[mnn]      tuning cache: ' tune]) ...
       && strcmp(lines{2}, '[warn]     [mnn] no opencl device available; running on cpu') ...
       && ~isempty(regexp(lines{3}, ['^\[mnn\]      ' regexptranslate('escape', model) ...
                                     ' device=cpu numThread=[1-9]\d* num_classes=18$'], 'once')), ...
       'got "%s"', strjoin(lines, '" "'));
