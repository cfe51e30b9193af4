module kova/peers/eventrecv

go 1.19
