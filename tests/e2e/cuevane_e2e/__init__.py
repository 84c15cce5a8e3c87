"""Harness for the end-to-end tests: real Cuevane processes, a fake watch and a real presentation."""
