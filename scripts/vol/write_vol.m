function write_vol(path, img, affine)
% WRITE_VOL  Write an array (and optionally a 4x4 affine) as a volume file, the layout read_vol reads.
if nargin < 3
  affine = eye(4);
end
if islogical(img)
  cls = 'logical';
else
  cls = class(img);
end
fid = fopen(path, 'w', 'ieee-le');
if fid < 0
  error('write_vol:open', 'cannot open %s', path);
end
cleanup = onCleanup(@() fclose(fid));
fwrite(fid, 'CVOLUME1', 'char');
name = zeros(1, 8);
name(1:numel(cls)) = cls;
fwrite(fid, name, 'uint8');
fwrite(fid, [ndims(img) 0], 'uint32');
fwrite(fid, size(img), 'uint64');
fwrite(fid, affine', 'double');
if islogical(img)
  fwrite(fid, uint8(img), 'uint8');
else
  fwrite(fid, img, cls);
end
end
