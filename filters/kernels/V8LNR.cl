// Kernel group "V8LNR". Its kernels are added with the filters that run them.
