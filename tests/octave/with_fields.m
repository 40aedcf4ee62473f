function s = with_fields(s, varargin)
% WITH_FIELDS(S, NAME, VALUE, ...) returns S with the given fields set.
  for k = 1:2:numel(varargin)
    s.(varargin{k}) = varargin{k + 1};
  end
end
