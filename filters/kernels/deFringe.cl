// Kernel source "deFringe" of the defringe filter. Its kernels are added with that filter.
