// Kernel group "DM". Its kernels are added with the filters that run them.
