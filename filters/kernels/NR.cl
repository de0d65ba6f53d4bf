// Kernel group "NR". Its kernels are added with the filters that run them.
