// The sample launcher's application code: a placeholder that a real launcher replaces.
console.log("Kestrova launcher sample");
