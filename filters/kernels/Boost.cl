// Kernel group "Boost". Its kernels are added with the filters that run them.
