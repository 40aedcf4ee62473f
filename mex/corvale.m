function varargout = corvale(varargin)
%CORVALE Segment a 3-D brain image into tissue classes with a 3-D U-Net.
%
%   LABELS = CORVALE(IMG, AFFINE, MODELS) segments IMG and returns a uint8
%   label volume of the same size as IMG.
%   LABELS = CORVALE(IMG, AFFINE, MODELS, OPTS) does the same with the
%   settings in the struct OPTS (below).
%   [LABELS, A] = CORVALE(IMG, AFFINE, MODELS, OPTS) with OPTS.upsample set
%   also returns the 4x4 affine of the output grid (only then is a second
%   output allowed).
%   BACKEND = CORVALE('backend') returns the name of the inference back end,
%   'mnn'.
%
%   IMG     3-D numeric array: double, single, int8, uint8, int16, uint16,
%           int32 or uint32. Every voxel must be finite in single precision
%           (no NaN or Inf); clear others with img(~isfinite(single(img))) = 0.
%   AFFINE  3x4 or 4x4 real single or double voxel-to-world matrix of IMG
%           (voxel indices counted from 0); a 3x4 matrix gets the row 0 0 0 1,
%           a 4x4 one must have it (not AFFINE').
%           Its 3x3 part must not be singular, with voxel sizes of at least
%           1e-6 mm.
%   MODELS  one weight file name (a char row), several (a cell array of
%           them), or [] for the default model 'fold_0_fp32.mnn'. A name
%           that is an existing path is used as it is; other names are looked
%           up in the model cache and fetched when missing. A name ending in
%           '_fp16.onnx' without a directory part is read as '_fp32.mnn'.
%           Several models are folds whose scores are averaged.
%
%   OPTS fields (all optional; an empty field keeps the default):
%     compute              device: 'auto' (default), 'cpu', 'opencl', ...;
%                          'trt' is read as 'tensorrt'
%     thread               CPU threads; 0 or less (default) picks a count
%                          automatically (at most 16, or 8 on a tight host)
%     spacing              model voxel size in mm, the same on all three
%                          axes, default 0.75
%     classes              number of classes every model declares (1 to 256,
%                          default 18), or 'spm' to merge the 18 classes into
%                          the six SPM classes (class 5 is the background)
%     trt_cache            engine cache folder, passed to the engine
%     verbose              print progress to the command window (default true)
%     patch                [pz, py, px] patch size in voxels, default
%                          [256 256 192]; when given, no preset changes it
%     cudnn_max_workspace  accepted and stored; unused by the mnn back end
%     arena_extend         'same' / 'kSameAsRequested' or a number; stored,
%                          unused by the mnn back end
%     cudnn_algo           'default', 'heuristic' or 'exhaustive'; stored,
%                          unused by the mnn back end
%     gpu_mem_limit        bytes; stored, unused by the mnn back end
%     gpu                  GPU device index, or 'P:D' for OpenCL platform P
%                          and device D
%     gpu_platform         OpenCL platform index (overrides P of gpu)
%     mnn_fp16             ask for half precision on the GPU (default false)
%     mnn_buffer           use OpenCL buffer memory (default true)
%     arena                memory arena (default true; off on a tight host)
%     lowmem               force the low-memory preset (default false)
%     tpm                  return single-precision probability maps instead
%                          of labels (default false)
%     upsample             keep the result on the canonical grid at the
%                          model spacing (default false)
%     tpm_t                softmax temperature of the maps, default 1; a
%                          finite number > 0 whose single-precision inverse
%                          is finite (at least about 3e-39)
%
%   With little free host memory (under 14 GiB) or GPU memory (under 12 GiB),
%   or with opts.lowmem, a low-memory preset shrinks the patch to
%   [192 192 128] ([128 128 96] under 8 GiB of GPU memory) unless opts.patch
%   is given. A run whose buffers would exceed the available host memory
%   stops with corvale:runtime before allocating them.
%
%   Errors carry identifiers such as corvale:nrhs, corvale:nlhs, corvale:img,
%   corvale:affine, corvale:models, corvale:dtype, corvale:opts,
%   corvale:patch, corvale:cudnn_algo, corvale:tpm_t, corvale:type and
%   corvale:runtime.
try
  [varargout{1:max(nargout, 1)}] = velkex(varargin{:});
catch err
  % Octave puts the MEX function's name before the message; MATLAB does not.
  prefix = 'velkex: ';
  if strncmp(err.message, prefix, numel(prefix))
    error(struct('identifier', err.identifier, 'message', err.message(numel(prefix) + 1:end), ...
                 'stack', err.stack));
  end
  rethrow(err);
end
end
