% Main job: what the module does in this build.
printf('corvale(''backend'') = %s\n\n', corvale('backend'));
help corvale
img = zeros(8, 8, 8);
printf('\nAn argument error, as MATLAB reports it:\n');
try
  corvale(img, zeros(4, 3), []);
catch err
  printf('  %s: %s\n', err.identifier, err.message);
end
printf('\nA valid call checks its arguments, sizes the run and stops (inference comes later):\n');
try
  corvale(img, eye(4), [], struct('compute', 'cpu'));
catch err
  printf('  %s: %s\n', err.identifier, err.message);
end
