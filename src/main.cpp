// Portico's entry: everything it does is the launch sequence.
int main() {
    return 0;
}
