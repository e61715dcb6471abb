// PLACEHOLDER: the Qt backend lands here.
