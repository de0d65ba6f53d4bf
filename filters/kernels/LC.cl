// Kernel group "LC". Its kernels are added with the filters that run them.
