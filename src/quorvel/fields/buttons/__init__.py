"""Button cards."""
