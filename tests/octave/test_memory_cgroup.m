% A call in a memory cgroup of 450 MiB whose buffers need more is refused
% with the memory message instead of being killed by the kernel. A child
% cgroup is made under this process's own memory cgroup (v2 with the memory
% controller, or v1); a forked octave-cli moves itself into it and makes the
% call. Without a writable memory cgroup the test counts as skipped (exit 77).
1;

% Directory of this process's memory cgroup and whether it is cgroup v2; empty without one.
function [group, v2] = own_memory_cgroup()
  group = '';
  v2 = false;
  root = '/sys/fs/cgroup';
  for line = strsplit(fileread('/proc/self/cgroup'), "\n")
    f = regexp(line{1}, '^(\d+):([^:]*):(.*)$', 'tokens', 'once');
    if isempty(f), continue; end
    if strcmp(f{1}, '0') && isempty(f{2}) && exist(fullfile(root, 'cgroup.controllers'), 'file') ...
       && any(strcmp(strsplit(strtrim(fileread(fullfile(root, 'cgroup.controllers')))), 'memory'))
      group = fullfile(root, f{3});
      v2 = true;
      return;
    end
    if any(strcmp(strsplit(f{2}, ','), 'memory')) && exist(fullfile(root, 'memory', f{3}), 'dir')
      group = fullfile(root, 'memory', f{3});
    end
  end
end

% Children of a v2 cgroup get the memory controller only when it is enabled below it.
function ok = enable_memory_below(group)
  control = fullfile(group, 'cgroup.subtree_control');
  ok = any(strcmp(strsplit(strtrim(fileread(control))), 'memory'));
  if ~ok
    fid = fopen(control, 'w');
    if fid >= 0
      fprintf(fid, '+memory');
      ok = fclose(fid) == 0;
    end
    ok = ok && any(strcmp(strsplit(strtrim(fileread(control))), 'memory'));
  end
end

function write_file(path, value)
  fid = fopen(path, 'w');
  assert(fid >= 0, 'cannot open %s', path);
  fprintf(fid, '%d', value);
  assert(fclose(fid) == 0, 'cannot write %s', path);
end

function skip(reason)
  printf('skipped: %s\n', reason);
  exit(77);
end

limit = 450 * 2^20;
[group, v2] = own_memory_cgroup();
if isempty(group)
  skip('no memory cgroup of this process under /sys/fs/cgroup');
end
if v2 && ~enable_memory_below(group)
  skip(['the memory controller cannot be enabled below ' group]);
end
child = fullfile(group, sprintf('corvale-test-%d', getpid()));
[ok, msg] = mkdir(child);
if ~ok
  skip(['cannot make a cgroup below ' group ': ' msg]);
end
unwind_protect
  if v2
    write_file(fullfile(child, 'memory.max'), limit);
    if exist(fullfile(child, 'memory.swap.max'), 'file'), write_file(fullfile(child, 'memory.swap.max'), 0); end
  else
    write_file(fullfile(child, 'memory.limit_in_bytes'), limit);
    if exist(fullfile(child, 'memory.memsw.limit_in_bytes'), 'file')
      write_file(fullfile(child, 'memory.memsw.limit_in_bytes'), limit);
    end
  end
  script = fullfile(getenv('TMPDIR'), sprintf('corvale-cgroup-%d.m', getpid()));
  model = fullfile(getenv('CORVALE_SOURCE_DIR'), 'tests', 'data', 'mnn', 'ref-small.mnn');
  fid = fopen(script, 'w');
  % An engine of about 600 MiB for the 128^3 patch on the CPU, and of 800 MiB
  % on OpenCL where the device's buffers are host memory (PoCL, or the CPU
  % without a device); scores of 18 classes on a 256^3 input grid (1.2 GB) in
  % the assembly after a run of a few MiB.
  fprintf(fid, ['addpath(''%s'');\n' ...
                'calls = {{''cpu'', ones(64, 64, 64), [128 128 128], 1}, {''opencl'', ones(64, 64, 64), [128 128 128], 1}, ' ...
                '{''cpu'', ones(256, 256, 256, ''single''), [64 64 64], 3}};\n' ...
                'for i = 1:3\n' ...
                '  try\n' ...
                '    corvale(calls{i}{2}, eye(4), ''%s'', ' ...
                'struct(''compute'', calls{i}{1}, ''patch'', calls{i}{3}, ''spacing'', calls{i}{4}, ''verbose'', false));\n' ...
                '    disp(''no error'');\n' ...
                '  catch err\n' ...
                '    printf(''%%s|%%s\\n'', err.identifier, err.message);\n' ...
                '  end\n' ...
                'end\n'], getenv('CORVALE_BUILD_DIR'), model);
  fclose(fid);
  cmd = sprintf('echo $$ > ''%s'' && exec ''%s'' --no-gui --norc --no-history --quiet ''%s'' 2>&1', ...
                fullfile(child, 'cgroup.procs'), fullfile(OCTAVE_HOME(), 'bin', 'octave-cli'), script);
  [status, out] = system(cmd);
  delete(script);
  got = regexp(out, ['corvale:runtime\|the run needs at least ([\d.]+) GB of memory but ([\d.]+) GB are ' ...
                     'available; use a smaller opts\.patch \(e\.g\. \[(\d+ \d+ \d+)\]\) or a coarser opts\.spacing'], ...
               'tokens');
  assert(status == 0 && numel(got) == 3, 'status %d, output "%s"', status, out);
  need = [0.9 0.9 1.2];  % GB, at least
  advice = {'128 128 96', '128 128 96', '32 32 32'};
  for i = 1:3
    assert(str2double(got{i}{1}) >= need(i) && str2double(got{i}{2}) <= limit / 1e9 + 0.05, out);
    assert(strcmp(got{i}{3}, advice{i}), out);
  end
unwind_protect_cleanup
  rmdir(child);
end_unwind_protect
