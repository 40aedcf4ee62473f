% Main job: segment the bundled sample head with the bundled test network.
%
% The network (tests/data/mnn/ref-small.mnn) is a small 3-D U-Net with seeded
% random weights. It shows the machinery, not anatomy: its classes are not
% tissues.
addpath(fullfile('scripts', 'vol'));
printf('corvale(''backend'') = %s\n\n', corvale('backend'));

sample = fullfile('tests', 'data', 'sample', 'head64.vol');
model = fullfile('tests', 'data', 'mnn', 'ref-small.mnn');
[img, A] = read_vol(sample);
printf('Sample volume %s: %s %dx%dx%d, oblique voxels of %.2f x %.2f x %.2f mm\n', sample, ...
       class(img), size(img), sqrt(sum(A(1:3, 1:3).^2)));
printf(['Network %s: SEEDED RANDOM WEIGHTS, not a trained model.\n' ...
        'The run shows the machinery (reorientation, crop, z-score, resampling, tiled\n' ...
        'inference, output assembly); the classes it finds are not anatomy.\n\n'], model);

opts = struct('compute', 'cpu', 'spacing', 1.5, 'patch', [64 64 48]);
tic;
labels = corvale(img, A, model, opts);
seconds = toc;

printf('\nLabels: %s %dx%dx%d in %.1f s; voxels per class:\n', class(labels), size(labels), seconds);
for c = unique(labels(:))'
  n = nnz(labels == c);
  printf('  class %2d  %8d  %5.1f %%\n', c, n, 100 * n / numel(labels));
end
