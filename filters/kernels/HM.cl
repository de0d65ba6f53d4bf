// Kernel group "HM". Its kernels are added with the filters that run them.
