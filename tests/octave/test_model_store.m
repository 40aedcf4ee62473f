% Downloads that the model reader refuses (an error page served with status
% 200, a model cut in half) end in the store's error, which says why each
% attempt failed, and are not cached; a cached file that it refuses is removed
% and fetched again. A cache that cannot be made names the reason.
src = getenv('CORVALE_SOURCE_DIR');
root = tempname(getenv('CORVALE_BUILD_DIR'), 'model-store-');
srv = fullfile(root, 'srv');
cache = fullfile(root, 'cache');
mkdir(srv);
fid = fopen(fullfile(src, 'tests', 'data', 'mnn', 'ref-small.mnn'), 'r');
model = fread(fid, Inf, '*uint8');
fclose(fid);
% name, bytes served (no gzip file), bytes already in the cache
refused = sprintf('gzip file: curl failed: HTTP status 404\nplain file: not a model file');
files = {'html.mnn', uint8('<html><body>Please log in</body></html>'), [];
         'half.mnn', model(1:floor(end / 2)), model(1:floor(end / 3));
         'ref.mnn', model, uint8('<html>old error page</html>')};
for k = 1:rows(files)
  fid = fopen(fullfile(srv, files{k, 1}), 'w');
  fwrite(fid, files{k, 2});
  fclose(fid);
end

portfile = fullfile(root, 'port');
[~, pid] = system(sprintf('python3 %s %s %s > %s 2> /dev/null & echo $!', ...
                          fullfile(src, 'tests', 'infer', 'weights_server.py'), srv, ...
                          fullfile(root, 'requests.log'), portfile));
unwind_protect
  port = [];
  for i = 1:200
    fid = fopen(portfile, 'r');
    if fid >= 0
      port = fscanf(fid, '%d');
      fclose(fid);
    end
    if ~isempty(port), break; end
    pause(0.05);
  end
  assert(~isempty(port), 'test server did not start');
  base = sprintf('http://127.0.0.1:%d/', port);
  setenv('CORVALE_CACHE_DIR', cache);
  setenv('CORVALE_WEIGHTS_BASE_URL', base);
  cdir = fullfile(cache, 'mnn_n3d');
  for k = 1:rows(files)
    name = files{k, 1};
    if ~isempty(files{k, 3})
      mkdir(cdir);
      fid = fopen(fullfile(cdir, name), 'w');
      fwrite(fid, files{k, 3});
      fclose(fid);
    end
    if isequal(files{k, 2}, model)
      L = corvale(ones(8, 8, 8), eye(4), name, struct('verbose', false, 'compute', 'cpu', 'patch', [8 8 4], 'spacing', 3));
      assert(isequal(size(L), [8 8 8]));
      fid = fopen(fullfile(cdir, name), 'r');
      assert(isequal(fread(fid, Inf, '*uint8'), model), '%s: the cache holds no model', name);
      fclose(fid);
      continue;
    end
    msg = sprintf(['could not find or fetch model: %s\n  looked in: %s\n  tried URL: %s%s.gz\n' ...
                   '  also tried: %s%s\n%s\nensure `curl` is on PATH, or pre-place the file at the cache path.'], ...
                  name, cdir, base, name, base, name, refused);
    expect_error(@() corvale(ones(8, 8, 8), eye(4), name, struct('verbose', false)), 'corvale:runtime', msg);
    left = {};
    if exist(cdir, 'dir'), left = setdiff(readdir(cdir), {'.', '..'}); end
    assert(isempty(left), '%s: the cache holds %s', name, strjoin(left, ' '));
  end
  % A named pipe given as the model is refused; reading it would never end.
  pipe = fullfile(root, 'pipe.mnn');
  assert(system(sprintf('mkfifo %s', pipe)) == 0);
  expect_error(@() corvale(ones(8, 8, 8), eye(4), pipe, struct('verbose', false)), 'corvale:runtime', ...
               ['model is not a regular file: ' pipe]);
  % A cache path that is a file: the error says so, and names no address.
  setenv('CORVALE_CACHE_DIR', portfile);
  cdir = fullfile(portfile, 'mnn_n3d');
  expect_error(@() corvale(ones(8, 8, 8), eye(4), 'ref.mnn', struct('verbose', false)), 'corvale:runtime', ...
               sprintf('could not find or fetch model: ref.mnn\n  looked in: %s\ncannot create the cache folder %s: %s', ...
                       cdir, cdir, 'Not a directory'));
  % A gzip file whose content would not fit the address space left under
  % ulimit -v is refused before its buffer is taken, and the plain file tried.
  % Last: the limit stays on this process.
  setenv('CORVALE_CACHE_DIR', cache);
  assert(system(sprintf(['python3 -c "import gzip; f = gzip.open(''%s'', ''wb'', 9); ' ...
                         '[f.write(bytes(1 << 20)) for _ in range(512)]; f.close()"'], ...
                        fullfile(srv, 'zeros.mnn.gz'))) == 0);
  vm = sscanf(regexp(fileread('/proc/self/status'), 'VmSize:\s*(\d+)', 'tokens', 'once'){1}, '%d');
  assert(system(sprintf('prlimit --pid %d --as=%d:', getpid(), (vm + 256 * 1024) * 1024)) == 0);
  try
    corvale(ones(8, 8, 8), eye(4), 'zeros.mnn', struct('verbose', false, 'compute', 'cpu', 'thread', 1));
    error('test:none', 'zeros.mnn: no error');
  catch err
    assert(~isempty(regexp(err.message, ['\ngzip file: gzip content exceeds the \d+ bytes of memory left to ' ...
                                         'unpack it\nplain file: curl failed: HTTP status 404\n'], 'once')), ...
           'zeros.mnn: %s', err.message);
  end
  assert(system(sprintf('prlimit --pid %d --as=unlimited:', getpid())) == 0);
  left = setdiff(readdir(fullfile(cache, 'mnn_n3d')), {'.', '..', 'ref.mnn'});
  assert(isempty(left), 'zeros.mnn: the cache holds %s', strjoin(left, ' '));
unwind_protect_cleanup
  system(sprintf('kill %d', str2double(pid)));
  unsetenv('CORVALE_CACHE_DIR');
  unsetenv('CORVALE_WEIGHTS_BASE_URL');
  confirm_recursive_rmdir(false, 'local');
  if exist(root, 'dir'), rmdir(root, 's'); end
end_unwind_protect
