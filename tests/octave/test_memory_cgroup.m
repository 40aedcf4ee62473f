% The memory check against a real memory cgroup. Each row runs one call in a
% forked octave-cli that moves itself into a fresh child of this process's
% memory cgroup (v2 with the memory controller, or v1) and sets the limit to
% its own usage plus the row's room; a row may first fill the cgroup with
% file cache, or set an address-space limit. A call the check lets through
% must run; one it refuses must be refused with the row's text; none may be
% killed. Without a writable memory cgroup the test counts as skipped (exit 77).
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

function skip(reason)
  printf('skipped: %s\n', reason);
  exit(77);
end

[group, v2] = own_memory_cgroup();
if isempty(group)
  skip('no memory cgroup of this process under /sys/fs/cgroup');
end
if v2 && ~enable_memory_below(group)
  skip(['the memory controller cannot be enabled below ' group]);
end
probe = fullfile(group, sprintf('corvale-test-%d', getpid()));
[ok, msg] = mkdir(probe);
if ~ok
  skip(['cannot make a cgroup below ' group ': ' msg]);
end
rmdir(probe);
if v2
  files = {'memory.current', 'memory.max', 'memory.swap.max'};
else
  files = {'memory.usage_in_bytes', 'memory.limit_in_bytes', 'memory.memsw.limit_in_bytes'};
end

model = fullfile(getenv('CORVALE_SOURCE_DIR'), 'tests', 'data', 'mnn', 'ref-small.mnn');
tmp = getenv('TMPDIR');
cache = fullfile(tmp, sprintf('corvale-cache-%d', getpid()));
% A file the job reads, written to disk and dropped from the page cache, so
% that the child's read charges it to the child's cgroup.
assert(system(sprintf('dd if=/dev/zero of=''%s'' bs=1M count=400 conv=fdatasync oflag=nocache status=none', cache)) == 0);

refused = @(text) ['corvale:runtime\|the run needs at least [\d.]+ GB of ' text];
% Rows: image, opts fields, room in MiB, preparation, expected output.
% The 200^3 image at 1 mm with 96^3 patches peaks at 1.2 GB above the usage;
% the 128^3 one with 64^3 patches at 0.3 GB.
rows = {
  % The canonical copy and the crop (8 bytes a voxel) come before any other buffer.
  {'ones(300, 300, 300, ''uint8'')', '''compute'', ''cpu'', ''patch'', [64 64 64], ''spacing'', 8, ''upsample'', true', 180, '', ...
   [refused('memory') ' but [\d.]+ GB are available; the image at its own resolution needs 0\.[34] GB whatever the options']}
  % Counted below its peak, the run was let through here and killed. With
  % fewer processors the need is near enough to the room for two decimals.
  {'ones(200, 200, 200, ''single'')', '''compute'', ''cpu'', ''patch'', [96 96 96], ''spacing'', 1', 1200, '', ...
   [refused('memory') ' but 1\.(3|26) GB are available; use a smaller opts\.patch \(e\.g\. \[48 48 48\]\)']}
  % 400 MiB of clean file cache in the cgroup is room: the run goes ahead,
  % and hands the heap back (Octave's size grows by the output alone).
  {'ones(128, 128, 128, ''single'')', '''compute'', ''cpu'', ''patch'', [64 64 64], ''spacing'', 1', 520, 'cache', 'ran \d+ labels 2097152'}
  % Under an address-space limit the run is refused before it starts: its
  % threads reserve address space beyond what it touches, and fewer of them fit.
  {'ones(128, 128, 128, ''single'')', '''compute'', ''cpu'', ''patch'', [64 64 64], ''spacing'', 1', 540, 'ulimit', ...
   [refused('address space') ' but the address-space limit \(ulimit -v\) leaves 0\.6 GB; use opts\.thread [1-3] or fewer\n']}
  % OpenCL (PoCL) does not survive an allocation that fails while it starts:
  % where the limit leaves too little for it, the run takes the CPU.
  {'zeros(64, 64, 64); img(12:52, 12:52, 12:52) = 1', '''compute'', ''opencl'', ''patch'', [32 32 32], ''spacing'', 2, ''verbose'', true', ...
   1400, 'ulimit', '\[mnn\] the run on opencl needs [\d.]+ GB of address space but the address-space limit \(ulimit -v\) leaves [\d.]+ GB; running on cpu\n.*ran \d+ labels 262144'}
  {'zeros(64, 64, 64); img(12:52, 12:52, 12:52) = 1', '''compute'', ''auto'', ''patch'', [32 32 32], ''spacing'', 2', 1400, 'ulimit', ...
   'ran \d+ labels 262144'}
  % Maps that fit once but not with Octave's copy of them.
  {'zeros(192, 192, 192, ''single''); img(81:112, 81:112, 81:112) = 1', '''compute'', ''cpu'', ''patch'', [64 64 64], ''spacing'', 1, ''tpm'', true', ...
   800, '', [refused('memory') ' but 0\.8 GB are available; the class scores at the input resolution need']}
  % Engines of about 600 MiB for a 128^3 patch on the CPU, and of 800 MiB
  % on OpenCL where the device's buffers are host memory (PoCL).
  {'ones(64, 64, 64)', '''compute'', ''cpu'', ''patch'', [128 128 128], ''spacing'', 1', 450, '', ...
   [refused('memory') ' but 0\.(5|4\d) GB are available; use a smaller opts\.patch \(e\.g\. \[128 128 96\]\)']}
  {'ones(64, 64, 64)', '''patch'', [128 128 128], ''spacing'', 1, ''compute'', ''opencl''', 450, '', ...
   [refused('memory') ' but 0\.(5|4\d) GB are available; use a smaller opts\.patch \(e\.g\. \[128 128 96\]\)']}
  % Scores of 18 classes on a 256^3 input grid (1.2 GB), which opts.upsample keeps at 85^3.
  {'ones(256, 256, 256, ''single'')', '''compute'', ''cpu'', ''patch'', [64 64 64], ''spacing'', 3', 450, '', ...
   [refused('memory') ' but 0\.5 GB are available; the class scores at the input resolution need 1\.\d GB at ' ...
    'every opts\.patch and opts\.spacing: use opts\.upsample, which keeps them on the model grid']}
};

failures = {};
unwind_protect
  for i = 1:numel(rows)
    [img, fields, room, prep, want] = rows{i}{:};
    child = fullfile(group, sprintf('corvale-test-%d-%d', getpid(), i));
    assert(mkdir(child));
    script = fullfile(tmp, sprintf('corvale-cgroup-%d-%d.m', getpid(), i));
    fid = fopen(script, 'w');
    fprintf(fid, [ ...
      'addpath(''%s'');\n' ...
      'img = %s;\n' ...
      'usage = sscanf(fileread(''%s''), ''%%d'');\n' ...
      'if strcmp(''%s'', ''cache'')\n' ...
      '  assert(system(''dd if=''''%s'''' iflag=nocache count=0 status=none && cat ''''%s'''' > /dev/null'') == 0);\n' ...
      'end\n' ...
      'for f = {''%s'', ''%s''}\n' ...
      '  if exist(f{1}, ''file''), fid = fopen(f{1}, ''w''); fprintf(fid, ''%%d'', usage + %d * 2^20); fclose(fid); end\n' ...
      'end\n' ...
      'status = @(key) sscanf(regexp(fileread(''/proc/self/status''), [key '':\\s*(\\d+)''], ''tokens'', ''once''){1}, ''%%d'');\n' ...
      'if strcmp(''%s'', ''ulimit'')\n' ...
      '  assert(system(sprintf(''prlimit --pid %%d --as=%%d'', getpid(), (status(''VmSize'') + %d * 1024) * 1024)) == 0);\n' ...
      'end\n' ...
      'rss = status(''VmRSS'');\n' ...
      'try\n' ...
      '  L = corvale(img, eye(4), ''%s'', struct(''thread'', 4, ''verbose'', false, %s));\n' ...
      '  printf(''ran %%d labels %%d\\n'', status(''VmRSS'') - rss, numel(L));\n' ...
      'catch err\n' ...
      '  printf(''%%s|%%s\\n'', err.identifier, err.message);\n' ...
      'end\n'], getenv('CORVALE_BUILD_DIR'), img, fullfile(child, files{1}), prep, cache, cache, ...
      fullfile(child, files{2}), fullfile(child, files{3}), room, prep, room, model, fields);
    fclose(fid);
    cmd = sprintf('echo $$ > ''%s'' && exec ''%s'' --no-gui --norc --no-history --quiet ''%s'' 2>&1', ...
                  fullfile(child, 'cgroup.procs'), fullfile(OCTAVE_HOME(), 'bin', 'octave-cli'), script);
    [status, out] = system(cmd);
    delete(script);
    rmdir(child);
    got = regexp(out, want, 'match', 'once');
    if status ~= 0 || isempty(got)
      failures{end + 1} = sprintf('row %d: status %d, output "%s"', i, status, strtrim(out));
      continue;
    end
    % The need always reads above the room.
    figures = regexp(out, 'needs (?:at least )?([\d.]+) GB of [^;]*(?:but|leaves) ([\d.]+) GB', 'tokens', 'once');
    if ~isempty(figures) && str2double(figures{1}) <= str2double(figures{2})
      failures{end + 1} = sprintf('row %d: the need reads as the room: "%s"', i, strtrim(out));
    end
    % A run that went ahead gives its heap back: Octave keeps the 2 MiB of
    % labels and a few MiB of its own.
    growth = regexp(out, 'ran (\d+) labels', 'tokens', 'once');
    if ~isempty(growth) && str2double(growth{1}) > 24 * 1024
      failures{end + 1} = sprintf('row %d: Octave grew by %s KiB', i, growth{1});
    end
  end
unwind_protect_cleanup
  delete(cache);
end_unwind_protect
assert(isempty(failures), strjoin(failures, "\n"));
