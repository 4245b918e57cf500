// Placeholder: the update-file builder.
