// Kernel source "fringeDirections" of the defringe filter. Its kernels are added with that filter.
