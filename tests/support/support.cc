// Anchor of the test support library; its pieces are mostly header-only.
