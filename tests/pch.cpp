// Anchor for the precompiled GoogleTest headers shared by the test programs.
