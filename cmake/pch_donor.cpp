// Compiled only so that its target owns the shared precompiled header.
