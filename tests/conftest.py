"""Fixtures shared by several test files; plain helpers live in helpers.py."""
