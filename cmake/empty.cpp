// The plug-in is made entirely of module objects linked whole.
