// Kernel group "GainMap". Its kernels are added with the filters that run them.
