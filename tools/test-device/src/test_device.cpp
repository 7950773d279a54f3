// The test device library; its parts live in the files beside this one.
