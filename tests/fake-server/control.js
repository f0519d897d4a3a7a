// Placeholder until the fake server lands.
process.exit(0);
