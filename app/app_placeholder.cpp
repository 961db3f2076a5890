// The window code lands here.
