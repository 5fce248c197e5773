// Linked with one layer's every object: it builds only when the layer needs
// nothing from the layers above it.
int main() { return 0; }
