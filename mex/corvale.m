function varargout = corvale(varargin)
%CORVALE Segment a 3-D brain image into tissue classes with a 3-D U-Net.
%   LABELS = CORVALE(IMG, AFFINE, MODELS) segments IMG.
%   BACKEND = CORVALE('backend') returns the name of the inference back end.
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
