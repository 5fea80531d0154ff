// The one source of the target that compiles the tests' shared
// precompiled headers; it has no tests of its own.
