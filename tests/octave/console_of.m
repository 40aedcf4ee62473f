function s = console_of(varargin)
% CONSOLE_OF(ARGS...) returns what corvale(ARGS...) prints, whether or not it raises.
  s = evalc('try, corvale(varargin{:}); catch, end');
end
