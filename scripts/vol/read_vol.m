function [img, affine] = read_vol(path)
% READ_VOL  Read a volume file (tests/e2e/volfile.py describes the layout).
%   [img, affine] = read_vol(path) returns the array in its stored class and the 4x4 affine.
fid = fopen(path, 'r', 'ieee-le');
if fid < 0
  error('read_vol:open', 'cannot open %s', path);
end
cleanup = onCleanup(@() fclose(fid));
magic = fread(fid, [1 8], 'char=>char');
if ~strcmp(magic, 'CVOLUME1')
  error('read_vol:magic', 'not a volume file: %s', path);
end
cls = deblank(fread(fid, [1 8], 'char=>char'));
ndim = fread(fid, 1, 'uint32');
fread(fid, 1, 'uint32');
dims = double(fread(fid, [1 ndim], 'uint64'));
affine = reshape(fread(fid, 16, 'double'), 4, 4)';
if strcmp(cls, 'logical')
  img = logical(fread(fid, prod(dims), 'uint8=>uint8'));
else
  img = fread(fid, prod(dims), [cls '=>' cls]);
end
if numel(img) ~= prod(dims)
  error('read_vol:short', 'truncated volume file: %s', path);
end
if ndim < 2
  dims = [dims ones(1, 2 - ndim)];
end
img = reshape(img, dims);
end
