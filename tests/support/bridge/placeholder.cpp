// PLACEHOLDER: the recording native bridge lands with the bridge.
