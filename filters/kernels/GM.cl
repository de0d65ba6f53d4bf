// Kernel group "GM". Its kernels are added with the filters that run them.
