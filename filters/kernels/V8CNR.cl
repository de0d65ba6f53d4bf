// Kernel group "V8CNR". Its kernels are added with the filters that run them.
