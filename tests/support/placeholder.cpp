// PLACEHOLDER: test support lands with the fakes.
