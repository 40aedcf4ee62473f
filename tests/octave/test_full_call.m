% Whole calls on a small image with the bundled test network: element classes,
% output shapes, maps, the grid of the upsample mode, unsupported classes.
model = fullfile(getenv('CORVALE_SOURCE_DIR'), 'tests', 'data', 'mnn', 'ref-small.mnn');
o = struct('verbose', false, 'compute', 'cpu', 'patch', [16 16 8], 'spacing', 3);
with = @(varargin) with_fields(o, varargin{:});

% Integer values 0..100 (exact in every class), zero outside a non-zero box;
% for the signed classes the core is -60 instead.
[x, y, z] = ndgrid(1:14, 1:12, 1:10);
r = ((x - 7.5) / 5).^2 + ((y - 6.5) / 4.5).^2 + ((z - 5.5) / 4).^2;
base = 40 * (r < 1) + 60 * (r < 0.4);
neg = 40 * (r < 1) - 100 * (r < 0.4);
inbox = false(size(base));
inbox(any(any(base, 2), 3), any(any(base, 1), 3), any(any(base, 1), 2)) = true;
% Axes permuted and flipped: the first array axis runs along -y.
A = [0 0 2 -10; -2.5 0 0 40; 0 2 0 1; 0 0 0 1];

% Eight element classes: uint8 labels of the input's size, the same as for
% the image as double; the signed classes also with negative values.
labels = corvale(base, A, model, o);
labels_neg = corvale(neg, A, model, o);
assert(isa(labels, 'uint8') && isequal(size(labels), size(base)));
classes = {'single', 'int8', 'uint8', 'int16', 'uint16', 'int32', 'uint32'};
for k = 1:numel(classes)
  L = corvale(cast(base, classes{k}), A, model, o);
  assert(isa(L, 'uint8') && isequal(size(L), size(base)), classes{k});
  assert(isequal(L, labels), classes{k});
  if any(strcmp(classes{k}, {'single', 'int8', 'int16', 'int32'}))
    assert(isequal(corvale(cast(neg, classes{k}), A, model, o), labels_neg), '%s, negative', classes{k});
  end
end
% uint16 values above the int16 range are read unsigned.
wide = 600 * base;
assert(max(wide(:)) > 32767 && isequal(corvale(uint16(wide), A, model, o), corvale(wide, A, model, o)));
assert(numel(unique(labels(inbox))) >= 2);
assert(all(labels(~inbox) == 0));

% Probability maps: single, one channel per class, summing to 1; background
% channel 1 outside the box; their largest channel is the label.
P = corvale(base, A, model, with('tpm', true));
assert(isa(P, 'single') && isequal(size(P), [size(base), 18]));
assert(max(abs(sum(P, 4)(:) - 1)) < 1e-5);
P1 = P(:, :, :, 1);
assert(all(P1(~inbox) == 1));
[~, top] = max(P, [], 4);
assert(mean(top(:) - 1 == double(labels(:))) > 0.999);

% SPM classes: six channels, background 5.
S = corvale(base, A, model, with('tpm', true, 'classes', 'spm'));
assert(isa(S, 'single') && isequal(size(S), [size(base), 6]));
assert(max(abs(sum(S, 4)(:) - 1)) < 1e-5);
S6 = S(:, :, :, 6);
assert(all(S6(~inbox) == 1));
Ls = corvale(base, A, model, with('classes', 'spm'));
assert(all(Ls(:) <= 5) && all(Ls(~inbox) == 5));

% Upsample: canonical grid at 3 mm and its affine as the second output.
B = [2 0 0 -10; 0 2.5 0 4; 0 0 2 1; 0 0 0 1];
[U, N] = corvale(base, B, model, with('upsample', true));
assert(isa(U, 'uint8') && isequal(size(U), [9 10 7]));
want = [3 0 0 -9.5; 0 3 0 4.25; 0 0 3 1.5; 0 0 0 1];
assert(isa(N, 'double') && max(abs(N(:) - want(:))) < 1e-5);
Um = corvale(base, B, model, with('upsample', true, 'tpm', true));
assert(isa(Um, 'single') && isequal(size(Um), [9 10 7 18]));
% The box of the result (maps other than pure background) starts, in world
% coordinates, within half a 3 mm voxel of the image's non-zero box on each
% axis; the labels are background outside it and the maps' top channel in it.
first = @(m, a) find(any(reshape(permute(m, [a, setdiff(1:3, a)]), size(m, a), []), 2), 1) - 1;
inU = Um(:, :, :, 1) < 1 | any(Um(:, :, :, 2:end) > 0, 4);
for a = 1:3
  img_lo = B(a, a) * (first(base, a) - 0.5) + B(a, 4);
  out_lo = N(a, a) * (first(inU, a) - 0.5) + N(a, 4);
  assert(abs(out_lo - img_lo) <= 1.5 + 1e-4, 'axis %d: box at %g mm, image box at %g mm', a, out_lo, img_lo);
end
assert(all(U(~inU) == 0));
[~, topU] = max(Um, [], 4);
assert(mean(U(inU) == topU(inU) - 1) > 0.99);

% Unsupported classes: the header line first, then corvale:dtype.
bad = {true(size(base)), int64(base)};
for k = 1:numel(bad)
  img = bad{k};
  out = evalc('try, corvale(img, A, model, struct(''compute'', ''cpu'')); err = []; catch err, end');
  assert(~isempty(err) && strcmp(err.identifier, 'corvale:dtype'), class(img));
  assert(strcmp(err.message, 'img dtype not supported (try double, single, int16, etc.)'));
  assert(strncmp(out, '[corvale]  v0.2.0  device=cpu  threads=', 39), out);
end

% A volume that is zero everywhere runs through, uncropped.
Z = corvale(zeros(size(base)), A, model, o);
assert(isa(Z, 'uint8') && isequal(size(Z), size(base)));

% A box one voxel thick at a coarse spacing still gets a label.
thin = zeros(size(base));
thin(:, :, 5) = 50;
T = corvale(thin, B, model, with('spacing', 8));
assert(isequal(size(T), size(base)) && all(all(T(:, :, [1:4, 6:end]) == 0)));

% An empty image gives an empty result.
E = corvale(zeros(0, 4, 4), B, model, o);
assert(isa(E, 'uint8') && isequal(size(E), [0 4 4]));
