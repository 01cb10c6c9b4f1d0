/* A library that carries nothing but its version resource. */
int zr_version_probe(void) { return 0; }
