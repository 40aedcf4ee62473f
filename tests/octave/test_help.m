% help corvale documents both call forms and every option.
txt = evalc('help corvale');
assert(~isempty(strfind(txt, 'LABELS = CORVALE(IMG, AFFINE, MODELS, OPTS)')));
assert(~isempty(strfind(txt, 'BACKEND = CORVALE(''backend'')')));
keys = {'compute', 'thread', 'spacing', 'classes', 'trt_cache', 'verbose', 'patch', ...
        'cudnn_max_workspace', 'arena_extend', 'cudnn_algo', 'gpu_mem_limit', 'gpu', ...
        'gpu_platform', 'mnn_fp16', 'mnn_buffer', 'arena', 'lowmem', 'tpm', 'upsample', 'tpm_t'};
for k = 1:numel(keys)
  assert(~isempty(regexp(txt, ["\n     " keys{k} ' '], 'once')), 'option %s is not documented', keys{k});
end
