function with_outputs(n, fn, varargin)
% WITH_OUTPUTS(N, FN, ...) calls FN with the given arguments and N outputs.
  out = cell(1, n);
  [out{:}] = fn(varargin{:});
end
