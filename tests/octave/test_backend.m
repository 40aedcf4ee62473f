% The query form answers 'mnn' and sets CUDA_DEVICE_ORDER only when unset.
unsetenv('CUDA_DEVICE_ORDER');
assert(strcmp(corvale('backend'), 'mnn'));
assert(strcmp(getenv('CUDA_DEVICE_ORDER'), 'PCI_BUS_ID'));
setenv('CUDA_DEVICE_ORDER', 'FASTEST_FIRST');
assert(strcmp(corvale('backend'), 'mnn'));
assert(strcmp(getenv('CUDA_DEVICE_ORDER'), 'FASTEST_FIRST'));
