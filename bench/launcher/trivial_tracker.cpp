// A tracker that does nothing, so that only starting it is measured.
int main() { return 0; }
