% Main job: what the module does in this build.
printf('backend: %s\n', corvale('backend'));
help corvale
try
  corvale(zeros(8, 8, 8), eye(4), []);
catch err
  printf('error [%s]: %s\n', err.identifier, err.message);
end
