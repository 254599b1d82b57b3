"""Input field bases."""
