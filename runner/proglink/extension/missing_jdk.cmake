# Stands in for javac/java on a machine without a JDK: the Java steps fail loudly, the rest of
# the build does not notice.
message(FATAL_ERROR "javac/java not found: install openjdk-17-jdk-headless (scripts/setup.sh does)")
