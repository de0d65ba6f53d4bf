// Kernel group "V8VIEW". Its kernels are added with the filters that run them.
