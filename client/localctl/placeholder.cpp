// PLACEHOLDER: the local agent control library lands here.
